/*
 * Keeps VPN configurations as a JSON array in one file and launches the extension program that a
 * configuration names. Loading and saving do their file work during the call and hand only the
 * result to a completion that runs later on the event loop. A single process-wide state holds the
 * file path, the failures planned for the next load or save, and the record of tunnel starts. A
 * start uses the manager's values in memory and does not read the file.
 */
#include "platform_app/tunnelprovidermanager.h"

#include "platform_app/extensionprocess.h"
#include "platform_app/extensionregistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

namespace QD::Platform {

namespace {

struct StoreState {
    QString path;
    std::optional<QString> loadError;
    // Matters only while loadError is set: a load without an error builds the list whatever this
    // says.
    bool loadReturnsList = true;
    std::optional<QString> saveError;
    QList<VpnPreferences::StartRecord> starts;
};

StoreState& state() {
    static StoreState s;
    return s;
}

// Runs the work later on the app's event loop, as the system's completions arrive.
void later(std::function<void()> work) {
    // The application object is the context, so it must exist by now; the work runs on its thread,
    // and is dropped if it is destroyed first.
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(work));
}

QJsonArray readStore() {
    QFile file(VpnPreferences::storePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // A missing key or malformed JSON falls through this chain as an empty array, so callers get
    // no error from reading.
    return QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("configurations")).toArray();
}

bool writeStore(const QJsonArray& configurations, QString* error) {
    const QString path = VpnPreferences::storePath();
    // QSaveFile does not create missing directories, so the parent path has to exist before the
    // open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(QJsonDocument(QJsonObject{{QLatin1String("configurations"), configurations}}).toJson());
    // QSaveFile writes to a temporary file and renames it here, so a failure leaves the previous
    // store intact. A failed write() also surfaces here, which is why its result is not checked
    // above.
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

QJsonObject toJson(const TunnelProviderManager& manager) {
    QJsonObject object{
        {QLatin1String("id"), manager.identifier()},
        {QLatin1String("description"), manager.localizedDescription()},
        {QLatin1String("enabled"), manager.isEnabled()},
    };
    // Without a protocol the key is left out altogether; fillManager relies on that to tell "no
    // protocol" from one with empty fields.
    if (const auto& protocol = manager.protocolConfiguration()) {
        object.insert(QLatin1String("protocol"), QJsonObject{
            {QLatin1String("server_address"), protocol->serverAddress},
            {QLatin1String("provider_bundle_identifier"), protocol->providerBundleIdentifier},
            {QLatin1String("provider_configuration"),
             QJsonObject::fromVariantMap(protocol->providerConfiguration)},
        });
    }
    return object;
}

}  // namespace


void VpnPreferences::setStorePath(const QString& path) {
    state().path = path;
}

QString VpnPreferences::storePath() {
    if (state().path.isEmpty()) {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QLatin1String("/tindrel-platform/vpn-configurations.json");
    }
    return state().path;
}

// The failure is used up by the next loadAllFromPreferences; loadFromPreferences does not look at
// it.
void VpnPreferences::failNextLoad(const QString& error, bool returnList) {
    state().loadError = error;
    state().loadReturnsList = returnList;
}

void VpnPreferences::failNextSave(const QString& error) {
    state().saveError = error;
}

QList<VpnPreferences::StartRecord> VpnPreferences::starts() {
    return state().starts;
}

void VpnPreferences::reset() {
    const QString path = state().path;
    // Drops planned failures and recorded starts but keeps the path, so the same store file stays
    // in use and its contents are untouched.
    state() = StoreState{};
    state().path = path;
}

std::shared_ptr<TunnelProviderManager> TunnelProviderManager::create() {
    return std::shared_ptr<TunnelProviderManager>(new TunnelProviderManager);
}

// A free function cannot reach the manager's private fields, so the member functions that call it
// pass them in by reference.
static void fillManager(TunnelProviderManager& manager, const QJsonObject& object,
                        QString& id, QString& description, bool& enabled,
                        std::optional<TunnelProviderProtocol>& protocol) {
    (void)manager;
    id = object.value(QLatin1String("id")).toString();
    description = object.value(QLatin1String("description")).toString();
    enabled = object.value(QLatin1String("enabled")).toBool();
    protocol.reset();
    if (object.contains(QLatin1String("protocol"))) {
        const QJsonObject p = object.value(QLatin1String("protocol")).toObject();
        protocol = TunnelProviderProtocol{
            p.value(QLatin1String("server_address")).toString(),
            p.value(QLatin1String("provider_bundle_identifier")).toString(),
            p.value(QLatin1String("provider_configuration")).toObject().toVariantMap(),
        };
    }
}

void TunnelProviderManager::loadAllFromPreferences(LoadAllCompletion completion) {
    // Exchanging with the defaults makes the planned failure one-shot: the load after this one
    // succeeds again.
    std::optional<QString> error = std::exchange(state().loadError, std::nullopt);
    const bool returnList = std::exchange(state().loadReturnsList, true);
    std::optional<QList<std::shared_ptr<TunnelProviderManager>>> list;
    // An error can arrive together with a list. The list stays unset only when there is an error
    // and returnList is false; an empty store gives an empty list instead.
    if (!error || returnList) {
        list.emplace();
        const QJsonArray stored = readStore();
        for (const auto& value : stored) {
            auto manager = create();
            fillManager(*manager, value.toObject(), manager->id_, manager->description_,
                        manager->enabled_, manager->protocol_);
            list->append(manager);
        }
    }
    later([completion = std::move(completion), list = std::move(list), error] {
        completion(list, error);
    });
}

void TunnelProviderManager::saveToPreferences(Completion completion) {
    std::optional<QString> error = std::exchange(state().saveError, std::nullopt);
    if (!error) {
        // The identifier is made at the first save and kept even if the write then fails, so a
        // retry uses the same one.
        if (id_.isEmpty()) {
            id_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
        }
        QJsonArray stored = readStore();
        bool replaced = false;
        // Saving B into [A, B] updates B in its place, while saving a new C gives [A, B, C].
        for (qsizetype i = 0; i < stored.size(); ++i) {
            if (stored[i].toObject().value(QLatin1String("id")).toString() == id_) {
                stored[i] = toJson(*this);
                replaced = true;
            }
        }
        if (!replaced) {
            stored.append(toJson(*this));
        }
        QString text;
        if (!writeStore(stored, &text)) {
            error = text;
        }
    }
    later([completion = std::move(completion), error] {
        if (completion) {
            completion(error);
        }
    });
}

void TunnelProviderManager::loadFromPreferences(Completion completion) {
    std::optional<QString> error;
    bool found = false;
    for (const auto& value : readStore()) {
        const QJsonObject object = value.toObject();
        // A manager that was never saved has an empty identifier and must not match an entry
        // lacking one. If several entries share the identifier, the last one wins.
        if (!id_.isEmpty() && object.value(QLatin1String("id")).toString() == id_) {
            fillManager(*this, object, id_, description_, enabled_, protocol_);
            found = true;
        }
    }
    if (!found) {
        error = QStringLiteral("The VPN configuration is not in the preferences");
    }
    // Holding self keeps the manager alive until the completion has run; this needs the manager to
    // be owned by a shared_ptr, as create() arranges.
    later([self = shared_from_this(), completion = std::move(completion), error] {
        completion(error);
    });
}

bool TunnelConnection::startTunnelWithOptions(const QVariantMap& options, QString* error) {
    const auto& protocol = manager_.protocolConfiguration();
    if (!manager_.isEnabled() || !protocol) {
        *error = QStringLiteral("The VPN configuration is disabled");
        return false;
    }
    const QString program = ExtensionRegistry::program(protocol->providerBundleIdentifier);
    if (program.isEmpty()) {
        *error = QStringLiteral("No extension is installed for %1").arg(protocol->providerBundleIdentifier);
        return false;
    }
    QStringList arguments;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        // QVariantMap iterates in key order, so {"mtu": 1400, "addr": "x"} becomes --addr x --mtu
        // 1400, with name and value as separate arguments.
        arguments << QLatin1String("--") + it.key() << it.value().toString();
    }
    // Recorded before the launch, so a start whose process fails to launch is still listed, while
    // one refused by the checks above is not.
    state().starts.append({manager_.identifier(), options});
    return ExtensionProcess::instance().start(program, arguments, error);
}

}  // namespace QD::Platform
