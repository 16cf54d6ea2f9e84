#pragma once

#include <QString>

namespace QD::Platform {

// Where the program of an extension lives, by its bundle identifier. The system finds an
// extension inside the app's bundle; here the app tells the layer which program stands for it.
class ExtensionRegistry {
public:
    static void setProgram(const QString& identifier, const QString& program);
    // The program registered for the identifier, or an empty text.
    static QString program(const QString& identifier);
};

}  // namespace QD::Platform
