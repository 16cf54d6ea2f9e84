/*
 * Makes the command names available to QML as properties of one singleton object, so that a
 * misspelt command is an undefined property there and not a wrong string.
 */
#include "commandnames.h"

#include <QJSEngine>
#include <QQmlEngine>

#include <span>

QString commandQmlName(std::string_view name) {
    QString result;
    bool upper = false;
    // An underscore is dropped and raises the next character: proxy_settings gives "proxy", then
    // "S" for "s", then "ettings", so proxySettings.
    for (const char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        result.append(upper ? QChar::fromLatin1(c).toUpper() : QChar::fromLatin1(c));
        upper = false;
    }
    return result;
}

void registerCommandNames(const char* uri) {
    qmlRegisterSingletonType(uri, 1, 0, "Command", [](QQmlEngine*, QJSEngine* engine) {
        QJSValue names = engine->newObject();
        // Spans give the two arrays one type, so the loop takes both even if their lengths differ.
        for (const std::span<const std::string_view> list :
             {std::span<const std::string_view>(Command::kFromApp), std::span<const std::string_view>(Command::kToApp)}) {
            for (const std::string_view name : list) {
                names.setProperty(commandQmlName(name), QString(commandName(name)));
            }
        }
        return names;
    });
}
