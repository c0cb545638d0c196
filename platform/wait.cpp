#include "platform/wait.h"

#include <chrono>
#include <thread>

void Sleep(int Milliseconds)
{
    if (Milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}
