#pragma once

#include <QObject>

class QSocketNotifier;

/// \brief Turns SIGTERM, SIGINT and SIGHUP into a clean quit of the event loop, the way a
/// logout ends a macOS application, so that the settings are flushed exactly as on "Quit".
class QRBSignalHandler final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBSignalHandler)

public:
    explicit QRBSignalHandler(QObject *parent = nullptr);
    ~QRBSignalHandler() override;

Q_SIGNALS:
    void quitRequested(int signalNumber);

private:
    QSocketNotifier *m_notifier = nullptr;
};
