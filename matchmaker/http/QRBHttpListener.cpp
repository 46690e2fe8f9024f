/*
 * Overrides QTcpServer's accept hook so that the callback alone receives, and must close, each
 * descriptor.
 */
#include "QRBHttpListener.h"

QRBHttpListener::QRBHttpListener(Accepted accepted, QObject *parent)
    : QTcpServer(parent)
    , m_accepted(std::move(accepted))
{}

QRBHttpListener::~QRBHttpListener() = default;

void QRBHttpListener::incomingConnection(qintptr descriptor)
{
    m_accepted(descriptor);
}
