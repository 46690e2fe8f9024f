#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

/// Answers GETs on a kept-alive connection; reads each POST in full and then closes the
/// connection without answering, as a server that fails after taking a request would.
class DroppingServer final : public QTcpServer
{
    Q_OBJECT

public:
    explicit DroppingServer(QObject *parent = nullptr);
    QString url() const;

    int connections = 0;
    QList<QByteArray> requests; // method and path of each request read in full

private:
    void serve(QTcpSocket *socket, QByteArray &buffer);
};
