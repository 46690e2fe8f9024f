#pragma once

#include <QTcpServer>

#include <functional>

/// \brief The listening socket of the HTTP server: it hands over each accepted descriptor as it
/// is, instead of queueing a socket of its own for it. The server makes a plain or a TLS socket
/// of it and counts it against its caps from the first moment: a TLS handshake in progress is a
/// connection like any other, not one hidden in a queue of handshakes that no cap sees.
class QRBHttpListener final : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBHttpListener)

public:
    using Accepted = std::function<void(qintptr descriptor)>;
    explicit QRBHttpListener(Accepted accepted, QObject *parent = nullptr);
    ~QRBHttpListener() override;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Accepted m_accepted;
};
