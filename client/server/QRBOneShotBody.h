#pragma once

#include <QByteArray>
#include <QIODevice>

/// \brief A request body that can be read only once. QNetworkAccessManager sends a request
/// again when its connection drops after sending it; with this body it cannot, and the
/// request ends in an error instead: a match request is never created twice.
class QRBOneShotBody final : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBOneShotBody)

public:
    explicit QRBOneShotBody(QByteArray data, QObject *parent = nullptr);
    ~QRBOneShotBody() override;

    // Random access with a known size, so that the toolkit neither copies the body nor needs a
    // length of ours.
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_data.size(); }
    /// Fails once any of the body has been read: going back would send it again.
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QByteArray m_data;
    qint64 m_read = 0;
};
