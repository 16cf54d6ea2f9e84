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

// What one program's sources do with command names: the names sent and the names handled, and
// every place that names a command in a form the check does not know (a literal, a variable).
struct Uses {
    QSet<QString> sent;
    QSet<QString> handled;
    QStringList unknown;
};

// How one kind of source file sends and handles commands: the calls, whose first capture is the
// command argument, and the form that argument must have, whose capture is looked up in names (a
// constant's or a QML name, to the command).
struct Dialect {
    QString folder;
    QString pattern;
    bool recursive;
    QRegularExpression send;
    QRegularExpression handler;
    QRegularExpression form;
    const QHash<QString, QString>& names;
};

// Reads the dialect's files into uses; false when there are none (a wrong folder).
bool scan(const Dialect& dialect, Uses& uses) {
    QDirIterator it(dialect.folder, {dialect.pattern}, QDir::Files,
                    dialect.recursive ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
    bool any = false;
    while (it.hasNext()) {
        const QString path = it.next();
        const QString text = read(path);
        any = true;
        for (const auto& [call, into] : {std::pair{&dialect.send, &uses.sent}, std::pair{&dialect.handler, &uses.handled}}) {
            for (auto matches = call->globalMatch(text); matches.hasNext();) {
                const QString argument = matches.next().captured(1).trimmed();
                const auto named = dialect.form.match(argument);
                if (named.hasMatch() && dialect.names.contains(named.captured(1))) {
                    into->insert(dialect.names.value(named.captured(1)));
                } else {
                    uses.unknown << QStringLiteral("%1: %2").arg(path, argument);
                }
            }
        }
    }
    return any;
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

        // The node sends through a channel object and registers its handlers there (the
        // orchestration client's own sendCommand, to the orchestrator, is called on no object).
        const Dialect node{source_ + QStringLiteral("/td-vodov/src"), QStringLiteral("*.cpp"), true,
                           QRegularExpression(QStringLiteral(R"((?:\.|->)sendCommand\(\s*([^,]+?)\s*,)")),
                           QRegularExpression(QStringLiteral(R"((?:\.|->)addCallback\(\s*([^,]+?)\s*,)")),
                           QRegularExpression(QStringLiteral(R"(^Command::(k\w+)$)")), constants_};
        // NodeProcess sends and dispatches in C++, the screens send and route in QML.
        const Dialect app{source_ + QStringLiteral("/app"), QStringLiteral("*.cpp"), false,
                          QRegularExpression(QStringLiteral(R"((?<![:\w])sendCommand\(\s*([^,]+?)\s*,)")),
                          QRegularExpression(QStringLiteral(R"(command\s*==\s*(\S+?\)))")),
                          QRegularExpression(QStringLiteral(R"(^commandName\(Command::(k\w+)\)$)")), constants_};
        const Dialect qml{source_ + QStringLiteral("/app/qml"), QStringLiteral("*.qml"), false,
                          QRegularExpression(QStringLiteral(R"(sendCommand\(\s*([^,)]+?)\s*[,)])")),
                          QRegularExpression(QStringLiteral(R"(case\s+([^:]+?)\s*:)")),
                          QRegularExpression(QStringLiteral(R"(^Command\.(\w+)$)")), qmlNames_};
        QVERIFY(scan(node, node_));
        QVERIFY(scan(app, app_));
        QVERIFY(scan(qml, app_));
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
