#pragma once

#include <QLocale>
#include <QString>
#include <QTranslator>

// The translations that the app installs for a locale: its own texts ("tindrel_<locale>.qm") and
// Qt's ("qtbase_<locale>.qm": the buttons of standard dialogs such as the message box's OK, the
// file dialog), each with Qt's usual fallbacks over the locale's names. What loads is installed
// for as long as the object lives. Without a file for the locale those texts stay in English.
class AppTranslations {
public:
    // The folder of the app's own files, those compiled into it.
    static QString builtInFolder();
    // The folder of Qt's own files, where this Qt keeps them.
    static QString qtFolder();

    explicit AppTranslations(const QLocale& locale, const QString& folder = builtInFolder(),
                             const QString& qtFolder = AppTranslations::qtFolder());
    ~AppTranslations();
    AppTranslations(const AppTranslations&) = delete;
    AppTranslations& operator=(const AppTranslations&) = delete;

    bool appLoaded() const { return appLoaded_; }
    bool qtLoaded() const { return qtLoaded_; }

private:
    QTranslator app_;
    QTranslator qt_;
    bool appLoaded_ = false;
    bool qtLoaded_ = false;
};
