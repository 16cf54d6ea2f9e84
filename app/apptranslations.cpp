/*
 * Loads the app's and Qt's translation files for one locale and keeps them installed for the
 * object's lifetime. Each file loads or fails by itself, so one can be missing while the other
 * works.
 */
#include "apptranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

QString AppTranslations::builtInFolder() { return QStringLiteral(":/"); }

QString AppTranslations::qtFolder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

AppTranslations::AppTranslations(const QLocale& locale, const QString& folder, const QString& qtFolder) {
    appLoaded_ = app_.load(locale, QStringLiteral("tindrel"), QStringLiteral("_"), folder);
    if (appLoaded_) {
        QCoreApplication::installTranslator(&app_);
    }
    // Qt searches the translator installed last first, so a text found in both files comes from
    // this one.
    qtLoaded_ = qt_.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), qtFolder);
    if (qtLoaded_) {
        QCoreApplication::installTranslator(&qt_);
    }
}

AppTranslations::~AppTranslations() {
    QCoreApplication::removeTranslator(&qt_);
    QCoreApplication::removeTranslator(&app_);
}
