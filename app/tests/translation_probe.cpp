// What the standard dialogs that the app shows read in a language: the app's translations for the
// locale installed as the app installs them, then for each name given one line per text, the
// name, a tab and the text:
// - a standard button's name (Ok, Yes, No, ...): what a Qt Quick dialog button box, the app's
//   message box, shows on that button;
// - "FileDialog": the labels of Qt's own file dialog (the invitation chooser), each as
//   "FileDialog <label>".
// Usage: app_translation_probe QM_FOLDER LOCALE NAME...
#include "apptranslations.h"

#include <QApplication>
#include <QFileDialog>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace {

QString buttonText(QQmlEngine& engine, const QString& name) {
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQuick.Controls\n"
                                     "DialogButtonBox {\n"
                                     "    standardButtons: DialogButtonBox.%1\n"
                                     "    function shown() {\n"
                                     "        const button = standardButton(DialogButtonBox.%1)\n"
                                     "        return button ? button.text : \"\"\n"
                                     "    }\n"
                                     "}\n")
                          .arg(name)
                          .toUtf8(),
                      QUrl());
    const std::unique_ptr<QObject> box(component.create());
    if (!box) {
        return {};
    }
    QVariant text;
    QMetaObject::invokeMethod(box.get(), "shown", Q_RETURN_ARG(QVariant, text));
    return text.toString();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) {
        std::fputs("usage: app_translation_probe QM_FOLDER LOCALE NAME...\n", stderr);
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    const AppTranslations translations(QLocale(arguments[2]), arguments[1]);
    QQmlEngine engine;
    QTextStream out(stdout);
    out.setEncoding(QStringConverter::Utf8);
    const QRegularExpression identifier(QStringLiteral("^[A-Z][A-Za-z]*$"));
    for (const QString& name : arguments.mid(3)) {
        if (name == QLatin1String("FileDialog")) {
            QFileDialog dialog;
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            dialog.setFileMode(QFileDialog::ExistingFile);
            const std::pair<const char*, QFileDialog::DialogLabel> labels[] = {
                {"Look in", QFileDialog::LookIn}, {"File name", QFileDialog::FileName},
                {"File type", QFileDialog::FileType}, {"Accept", QFileDialog::Accept},
                {"Reject", QFileDialog::Reject}};
            for (const auto& [label, which] : labels) {
                out << name << ' ' << label << '\t' << dialog.labelText(which) << '\n';
            }
        } else if (identifier.match(name).hasMatch()) {
            out << name << '\t' << buttonText(engine, name) << '\n';
        } else {
            std::fprintf(stderr, "not a standard button: %s\n", qPrintable(name));
            return 2;
        }
    }
    return 0;
}
