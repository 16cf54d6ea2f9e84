#include "tindrel/identity/autherror.h"

#include <nlohmann/json.hpp>

#include "tindrel/engine/controlcommands.h"
#include "tindrel/engine/frontendipc.h"

namespace QD {

void sendAuthError(FrontendIPC& ipc, bool recoverable, std::string_view message) {
    ipc.sendCommand(Command::kAuthError, nlohmann::json{{"recoverable", recoverable}, {"message", message}});
}

}  // namespace QD
