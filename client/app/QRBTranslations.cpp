#include "QRBTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QRBTranslations::QRBTranslations(const QStringList &uiLanguages)
{
    for (const QString &entry : uiLanguages) {
        const QLocale locale(entry);
        // An unknown name reads as the C locale. English, or what stands for it, is QRB's own
        // language: a user who puts it before German gets English.
        if (locale.language() == QLocale::English || locale.language() == QLocale::C)
            return;
        auto qrb = std::make_unique<QTranslator>();
        // Tries "de_AT", then "de", for "de-AT".
        if (!qrb->load(locale, QStringLiteral("qrb"), QStringLiteral("_"),
                       QStringLiteral(":/i18n")) ||
            !QCoreApplication::installTranslator(qrb.get()))
            continue;
        m_qrb = std::move(qrb);
        m_language = QLocale(m_qrb->language()).name().section(u'_', 0, 0);
        // Qt's texts only in the language QRB speaks: Italian menus around English windows
        // would be worse than English throughout.
        auto qt = std::make_unique<QTranslator>();
        if (qt->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(qt.get()))
            m_qt = std::move(qt);
        return;
    }
}

QRBTranslations::~QRBTranslations()
{
    if (m_qt)
        QCoreApplication::removeTranslator(m_qt.get());
    if (m_qrb)
        QCoreApplication::removeTranslator(m_qrb.get());
}
