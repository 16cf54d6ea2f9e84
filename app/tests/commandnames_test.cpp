// Both ends of the control channel take their command names from one list, and every command
// that one end sends has a handler at the other. The node and the app are separate programs that
// share no code beyond that list, so this reads what each one's sources send and handle.
#include "apptest.h"

#include "commandnames.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace {

QString read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList files(const QString& folder, const QStringList& patterns, bool recursive) {
    QStringList found;
    QDirIterator it(folder, patterns, QDir::Files,
                    recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    while (it.hasNext()) {
        found << it.next();
    }
    return found;
}

// What one program's sources do with command names: the names sent and the names handled, and
// every place that names a command in a form the check does not know (a literal, a variable).
struct Uses {
    QSet<QString> sent;
    QSet<QString> handled;
    QStringList unknown;
};

// Collects the first argument of every match of the call in the text. The argument must match
// the form; its captured part is looked up in names (a constant's or a QML name, to the command).
void collect(const QString& path, const QString& text, const QRegularExpression& call,
             const QRegularExpression& form, const QHash<QString, QString>& names, QSet<QString>& into,
             QStringList& unknown) {
    for (auto it = call.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        const QString argument = match.captured(1).trimmed();
        const auto named = form.match(argument);
        if (named.hasMatch() && names.contains(named.captured(1))) {
            into.insert(names.value(named.captured(1)));
        } else {
            unknown << QStringLiteral("%1: %2").arg(path, argument);
        }
    }
}

}  // namespace

class CommandNamesTest : public QObject {
    Q_OBJECT

    const QString source_ = QStringLiteral(TINDREL_SOURCE_DIR);
    // The header's constants (kAuthMethod) and the QML names (authMethod), to the command names.
    QHash<QString, QString> constants_;
    QHash<QString, QString> qmlNames_;
    QSet<QString> fromApp_;
    QSet<QString> toApp_;
    Uses node_;
    Uses app_;

private slots:
    void initTestCase() {
        for (const std::string_view name : Command::kFromApp) {
            fromApp_.insert(commandName(name));
            qmlNames_.insert(commandQmlName(name), commandName(name));
        }
        for (const std::string_view name : Command::kToApp) {
            toApp_.insert(commandName(name));
            qmlNames_.insert(commandQmlName(name), commandName(name));
        }
        QVERIFY(!fromApp_.intersects(toApp_));
        const QString header = read(source_ + QStringLiteral("/td-vodov/include/tindrel/engine/controlcommands.h"));
        static const QRegularExpression constant(
            QStringLiteral(R"re(constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([a-z_]+)")re"));
        for (auto it = constant.globalMatch(header); it.hasNext();) {
            const auto match = it.next();
            constants_.insert(match.captured(1), match.captured(2));
        }
        // Every constant of the header is in one of the two lists, and the lists hold nothing else.
        QCOMPARE(QSet<QString>(constants_.cbegin(), constants_.cend()), fromApp_ | toApp_);

        // The node: its sources send through a channel object and register handlers on it.
        static const QRegularExpression nodeSend(QStringLiteral(R"((?:\.|->)sendCommand\(\s*([^,]+?)\s*,)"));
        static const QRegularExpression nodeHandler(QStringLiteral(R"((?:\.|->)addCallback\(\s*([^,]+?)\s*,)"));
        static const QRegularExpression nodeForm(QStringLiteral(R"(^Command::(k\w+)$)"));
        const QStringList nodeSources = files(source_ + QStringLiteral("/td-vodov/src"), {QStringLiteral("*.cpp")}, true);
        QVERIFY(!nodeSources.isEmpty());
        for (const QString& path : nodeSources) {
            const QString text = read(path);
            collect(path, text, nodeSend, nodeForm, constants_, node_.sent, node_.unknown);
            collect(path, text, nodeHandler, nodeForm, constants_, node_.handled, node_.unknown);
        }

        // The app: NodeProcess sends and dispatches in C++, the screens send and route in QML.
        static const QRegularExpression appSend(QStringLiteral(R"((?<![:\w])sendCommand\(\s*([^,]+?)\s*,)"));
        static const QRegularExpression appHandler(QStringLiteral(R"(command\s*==\s*(\S+?\)))"));
        static const QRegularExpression appForm(QStringLiteral(R"(^commandName\(Command::(k\w+)\)$)"));
        const QStringList appSources = files(source_ + QStringLiteral("/app"), {QStringLiteral("*.cpp")}, false);
        QVERIFY(!appSources.isEmpty());
        for (const QString& path : appSources) {
            const QString text = read(path);
            collect(path, text, appSend, appForm, constants_, app_.sent, app_.unknown);
            collect(path, text, appHandler, appForm, constants_, app_.handled, app_.unknown);
        }
        static const QRegularExpression qmlSend(QStringLiteral(R"(sendCommand\(\s*([^,)]+?)\s*[,)])"));
        static const QRegularExpression qmlHandler(QStringLiteral(R"(case\s+([^:]+?)\s*:)"));
        static const QRegularExpression qmlForm(QStringLiteral(R"(^Command\.(\w+)$)"));
        const QStringList qmlSources = files(source_ + QStringLiteral("/app/qml"), {QStringLiteral("*.qml")}, false);
        QVERIFY(!qmlSources.isEmpty());
        for (const QString& path : qmlSources) {
            const QString text = read(path);
            collect(path, text, qmlSend, qmlForm, qmlNames_, app_.sent, app_.unknown);
            collect(path, text, qmlHandler, qmlForm, qmlNames_, app_.handled, app_.unknown);
        }
    }

    // A command named in any other form (a literal, a variable, a name missing from the list)
    // escapes the list and this check.
    void everyUseNamesACommandOfTheList() {
        QVERIFY2(node_.unknown.isEmpty(), qPrintable(node_.unknown.join(QLatin1Char('\n'))));
        QVERIFY2(app_.unknown.isEmpty(), qPrintable(app_.unknown.join(QLatin1Char('\n'))));
    }

    // Each command travels in the direction of its list: sent by its sender, handled by the
    // other end, and never sent the other way.
    void everySentCommandHasAHandler_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("fromApp");
        for (const std::string_view name : Command::kFromApp) {
            QTest::newRow(name.data()) << QString(commandName(name)) << true;
        }
        for (const std::string_view name : Command::kToApp) {
            QTest::newRow(name.data()) << QString(commandName(name)) << false;
        }
    }

    void everySentCommandHasAHandler() {
        QFETCH(QString, command);
        QFETCH(bool, fromApp);
        const Uses& sender = fromApp ? app_ : node_;
        const Uses& receiver = fromApp ? node_ : app_;
        QVERIFY2(sender.sent.contains(command), "no end sends it");
        QVERIFY2(receiver.handled.contains(command), "sent without a handler at the other end");
        QVERIFY2(!receiver.sent.contains(command), "sent the wrong way");
    }
};

TINDREL_TEST_MAIN(CommandNamesTest)

#include "commandnames_test.moc"
