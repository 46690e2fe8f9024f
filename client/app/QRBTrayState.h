#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QRBLobby;
class QRBMatch;
class QRBMatchRequest;

/// \brief What the tray shows, in one place: the lines of its menu, whether it asks for the
/// user, and its tooltip, made from the match and the request.
///
/// Every view draws from it: the tray menu (and through it the D-Bus menu), the tray item's
/// attention and tooltip (our StatusNotifierItem, Qt's icon) and the QRB window. Where the server
/// has a lobby, its tables and waiting requests come first, above the commands. Each line has a
/// tag that views find it by and that says what choosing it does; a line is added by adding it
/// here, the views follow.
class QRBTrayState final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBTrayState)

public:
    enum class Kind {
        Command,   ///< chosen to run its command (a menu item, a button)
        Info,      ///< says something, chosen for nothing (a greyed item, a label)
        Separator, ///< sets the commands below apart
    };

    /// One line of the menu.
    struct Line
    {
        QString tag;
        QString text; ///< plain text, without its indentation
        Kind kind = Kind::Command;
        bool enabled = true; ///< a command that can be chosen now
        bool visible = true;
        int indentation = 0; ///< levels under the line above

        friend bool operator==(const Line &, const Line &) = default;
    };

    // The tags of the commands and of the request's line.
    static const QString preferencesTag;
    static const QString requestTag;
    static const QString requestInfoTag;
    static const QString separatorTag;
    static const QString quitTag;
    static const QString lobbySeparatorTag;
    /// The lobby's lines are tagged by what they show: a table by its name, a waiting request by
    /// its ref, so that a line keeps its menu item while it is there.
    static QString tableTag(const QString &name);
    static QString waitingTag(const QString &ref);
    /// The ref of a waiting request's tag; empty for any other tag.
    static QString refOfTag(const QString &tag);

    /// The lobby's lines shown at most, of tables and of waiting requests each; the user's own
    /// request is shown also beyond them.
    static constexpr qsizetype maxLobbyLines = 12;

    QRBTrayState(QRBMatch &match, QRBMatchRequest &request, QObject *parent = nullptr);
    ~QRBTrayState() override;

    /// Shows \a lobby's lines too, from the next refresh on; null for none.
    void setLobby(const QRBLobby *lobby) { m_lobby = lobby; }

    /// The menu's lines, in their order.
    const QList<Line> &lines() const { return m_lines; }
    /// The line with \a tag, or null.
    const Line *line(const QString &tag) const;
    /// A proposed match waits for the user's answer.
    bool needsAttention() const { return m_attention; }
    /// What the tooltip says under "QRB"; empty for nothing more.
    QString toolTipText() const { return m_toolTipText; }

    /// Makes the state afresh from the match and the request; changed() when anything differs.
    void refresh();

    /// Whole minutes shown for \a secondsLeft: truncated, plus one.
    static int minutesShown(double secondsLeft);

Q_SIGNALS:
    void changed();

private:
    QList<Line> lobbyLines(bool pending, QString &summary) const;

    QRBMatch &m_match;
    QRBMatchRequest &m_request;
    const QRBLobby *m_lobby = nullptr;
    QList<Line> m_lines;
    bool m_attention = false;
    QString m_toolTipText;
};
