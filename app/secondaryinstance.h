#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

class SingleApplication;

// The scheme prefix of a single-sign-on redirect to the app.
inline constexpr char kSSORedirectPrefix[] = "td-sso-authorized://";

// The first argument after the program name that begins with the redirect prefix.
std::optional<QByteArray> ssoRedirectArgument(const QStringList& arguments);

// What a secondary instance does: hands a redirect argument, when there is one, to the primary
// instance within 100 ms. The result is the exit code of the secondary instance, always 0.
int runSecondaryInstance(SingleApplication& app, const QStringList& arguments);
