#pragma once

#include <string_view>

namespace QD {

class FrontendIPC;

// Tells the app that signing on failed: "auth_error" {"recoverable", "message"}. Any thread.
void sendAuthError(FrontendIPC& ipc, bool recoverable, std::string_view message);

}  // namespace QD
