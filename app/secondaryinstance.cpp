/*
 * Finds the redirect among the arguments and passes it on as UTF-8; the exit code does not depend
 * on whether the send succeeds.
 */
#include "secondaryinstance.h"

#include "singleapplication.h"

std::optional<QByteArray> ssoRedirectArgument(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i].startsWith(QLatin1String(kSSORedirectPrefix))) {
            return arguments[i].toUtf8();
        }
    }
    return std::nullopt;
}

int runSecondaryInstance(SingleApplication& app, const QStringList& arguments) {
    if (const auto redirect = ssoRedirectArgument(arguments)) {
        app.sendMessage(*redirect, 100);
    }
    return 0;
}
