/*
 * Serves a byte array held in memory as a device whose m_read marks the next byte to hand out;
 * once it has left zero, seek() accepts no other position.
 */
#include "QRBOneShotBody.h"

#include <cstring>

QRBOneShotBody::QRBOneShotBody(QByteArray data, QObject *parent)
    : QIODevice(parent)
    , m_data(std::move(data))
{
    // Unbuffered, so QIODevice never reads ahead and m_read counts only bytes that a reader took.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

QRBOneShotBody::~QRBOneShotBody() = default;

bool QRBOneShotBody::seek(qint64 pos)
{
    if (pos != m_read && m_read > 0)
        return false;
    if (pos < 0 || pos > m_data.size() || !QIODevice::seek(pos))
        return false;
    m_read = pos;
    return true;
}

qint64 QRBOneShotBody::readData(char *data, qint64 maxSize)
{
    const qint64 count = qMin(maxSize, m_data.size() - m_read);
    if (count <= 0)
        return m_read >= m_data.size() ? -1 : 0;
    std::memcpy(data, m_data.constData() + m_read, static_cast<size_t>(count));
    m_read += count;
    return count;
}

qint64 QRBOneShotBody::writeData(const char *, qint64)
{
    return -1;
}
