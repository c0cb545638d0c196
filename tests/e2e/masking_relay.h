#pragma once

// The relay in-process on a free port, masking on, passing to the given
// server and keeping every log line it writes.

#include "relay/relay.h"

#include <algorithm>
#include <string>
#include <vector>

namespace e2e {

class MaskingRelay {
public:
    explicit MaskingRelay(int ServerPort) : Relay(Live, [this](const std::string& Text) { Log.push_back(Text); })
    {
        Live.FSMTPHost = "127.0.0.1";
        Live.FHideEnabled = true;
        Relay.GatewayPort = ServerPort;
        Relay.Hook.Port = 0;
        Relay.ActivateListener();
    }
    int Port() const { return Relay.Hook.BoundPort(); }
    bool Listening() const { return Relay.Hook.Active(); }
    int LogCount(const std::string& Text) const
    {
        return static_cast<int>(std::count(Log.begin(), Log.end(), Text));
    }

    TLiveSettings Live;
    std::vector<std::string> Log;
    TRelay Relay;
};

} // namespace e2e
