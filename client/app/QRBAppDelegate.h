#pragma once

#include <QObject>

#include <memory>

class QSettings;
class QRBStatusMenuController;

/// \brief Builds the application when the event loop starts and flushes the settings when it
/// ends.
class QRBAppDelegate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBAppDelegate)

public:
    explicit QRBAppDelegate(QObject *parent = nullptr);
    ~QRBAppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    /// A later launch asked for us: show the QRB window once the application is built.
    void showStatusWindow();

    QRBStatusMenuController *statusMenuController() const { return m_statusMenuController.get(); }

private:
    std::unique_ptr<QSettings> userSettings;
    std::unique_ptr<QRBStatusMenuController> m_statusMenuController;
    bool m_showStatusWindowWhenBuilt = false;
};
