#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QTranslator;

/// \brief QRB's texts, and Qt's own, in the user's language, for as long as it lives.
///
/// English is the language of the sources and needs no translation; a language that QRB does
/// not ship falls through to the next the user listed, and in the end to English.
class QRBTranslations final
{
    Q_DISABLE_COPY_MOVE(QRBTranslations)

public:
    /// Installs the translation of the first of \a uiLanguages (as QLocale::uiLanguages() gives
    /// them, most preferred first) that QRB has, with Qt's own translation for that language
    /// where it is installed. Needs the application object.
    explicit QRBTranslations(const QStringList &uiLanguages);
    ~QRBTranslations();

    /// The language whose translation is installed ("de"); empty for English.
    QString language() const { return m_language; }
    /// Whether Qt's own texts are translated too.
    bool hasQtTranslation() const { return m_qt != nullptr; }

private:
    std::unique_ptr<QTranslator> m_qrb;
    std::unique_ptr<QTranslator> m_qt;
    QString m_language;
};
