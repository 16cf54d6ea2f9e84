#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace QD::Platform {

// The protocol part of a VPN configuration: which extension provides the tunnel.
struct TunnelProviderProtocol {
    QString serverAddress;
    QString providerBundleIdentifier;
    QVariantMap providerConfiguration;
};

class TunnelProviderManager;

// The connection of a VPN configuration; starting it runs the extension.
class TunnelConnection {
public:
    explicit TunnelConnection(TunnelProviderManager& manager) : manager_(manager) {}
    // Starts the tunnel with the options (the extension sees them as its start options).
    // Returns false and sets the error text when the extension cannot be started.
    bool startTunnelWithOptions(const QVariantMap& options, QString* error);

private:
    TunnelProviderManager& manager_;
};

// One VPN configuration of the app, kept in a small JSON store. Completions are always called
// later, through the app's event loop.
class TunnelProviderManager : public std::enable_shared_from_this<TunnelProviderManager> {
public:
    using Error = std::optional<QString>;
    using LoadAllCompletion =
        std::function<void(std::optional<QList<std::shared_ptr<TunnelProviderManager>>>, Error)>;
    using Completion = std::function<void(Error)>;

    static std::shared_ptr<TunnelProviderManager> create();
    static void loadAllFromPreferences(LoadAllCompletion completion);

    void saveToPreferences(Completion completion);
    void loadFromPreferences(Completion completion);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    const QString& localizedDescription() const { return description_; }
    void setLocalizedDescription(const QString& text) { description_ = text; }
    const std::optional<TunnelProviderProtocol>& protocolConfiguration() const { return protocol_; }
    void setProtocolConfiguration(TunnelProviderProtocol protocol) { protocol_ = std::move(protocol); }
    const QString& identifier() const { return id_; }
    TunnelConnection& connection() { return connection_; }

private:
    TunnelProviderManager() : connection_(*this) {}
    friend class VpnPreferences;

    QString id_;
    QString description_;
    bool enabled_ = false;
    std::optional<TunnelProviderProtocol> protocol_;
    TunnelConnection connection_;
};

// The store behind the managers, and what tests need of it: its file, scripted failures, and a
// record of every tunnel start.
class VpnPreferences {
public:
    struct StartRecord {
        QString configuration;
        QVariantMap options;
    };

    // The JSON file of the configurations; by default in the user's configuration folder.
    static void setStorePath(const QString& path);
    static QString storePath();

    // The next loadAllFromPreferences fails with the text; with returnList false it also
    // returns no list at all.
    static void failNextLoad(const QString& error, bool returnList);
    static void failNextSave(const QString& error);
    static QList<StartRecord> starts();
    static void reset();
};

}  // namespace QD::Platform
