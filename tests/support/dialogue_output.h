#pragma once

// The dialogue's output taken the way a connection shell with sockets that
// accept everything would take it. Plain code (no Qt, no gtest), so the
// fuzz targets can use it too.

#include "relay/dialogue.h"

#include <string>
#include <string_view>

namespace testsupport {

// Appends everything the dialogue has released for the server to ToServer
// and everything it owes the client to ToClient, and tells the dialogue
// that both were taken whole.
inline void TakeAllOutput(TSmtpDialogue& Dialogue, std::string& ToServer, std::string& ToClient)
{
    for (std::string_view Out = Dialogue.ToServer(); !Out.empty(); Out = Dialogue.ToServer()) {
        ToServer.append(Out);
        Dialogue.ServerTook(Out.size());
    }
    for (std::string_view Out = Dialogue.ToClient(); !Out.empty(); Out = Dialogue.ToClient()) {
        ToClient.append(Out);
        Dialogue.ClientTook(Out.size());
    }
}

} // namespace testsupport
