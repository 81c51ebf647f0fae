// Without a graphics client there is no session to draw on: the progress
// reader runs without drawing.
#include "frontend/progress_screen.h"

bool ProgressScreenShown() { return false; }

void DrawProgressBar(int32_t) {}

void DrawProgressNotice(const char*) {}
