#pragma once

#include <QObject>

class QAction;
class QMenu;
class QRBMatchRequest;

/// \brief Refreshes the tray menu from the match request each time it is about to open.
class QRBStatusMenuDelegate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusMenuDelegate)

public:
    static constexpr int requestItemTag = 1;
    static constexpr int infoItemTag = 2;
    static const char *const idleRequestTitle;

    explicit QRBStatusMenuDelegate(QRBMatchRequest &matchRequest, QObject *parent = nullptr);

    void menuNeedsUpdate(QMenu *menu);

    /// The item of \a menu with \a tag, or null.
    static QAction *itemWithTag(const QMenu *menu, int tag);
    /// Sets \a title, indented by the item's "indentationLevel".
    static void setTitle(QAction *item, const QString &title);
    /// Whole minutes shown for \a secondsLeft: truncated, plus one.
    static int minutesShown(double secondsLeft);

private:
    QRBMatchRequest &matchRequest;
};
