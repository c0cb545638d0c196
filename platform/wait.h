#pragma once

// A blocking wait on the loop's thread: the whole program stands still
// while it lasts, which is what the callers intend.
void Sleep(int Milliseconds);
