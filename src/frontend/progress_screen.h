// Drawing of the progress screen and bar of a burner run on the front end's
// layer (the screens' module draws them under its screen lock). The progress
// reader draws only when ProgressScreenShown() says a graphics session is open;
// every function prints its own drawing failures and goes on.
#pragma once

#include <cstdint>

// True when the front end has a graphics session and layer to draw on.
bool ProgressScreenShown();

// Clears the bar's rectangle, fills the bar for VALUE (0..100), writes "VALUE%"
// beside it and updates the layer.
void DrawProgressBar(int32_t value);

// Draws the whole progress screen (background, cancel picture, bar) for the
// burner run that starts; nothing without a graphics session.
void ShowProgressScreen();

// Once the run is over: clears the bar's rectangle, fills the bar for the last
// progress value again, writes TEXT where the percentage stood and updates the
// layer. An ERROR notice is drawn smaller, from the bar's left end, so that it
// stays within the bar. The notice stays: a redraw of the progress screen
// (a key) shows it again, until the screen is drawn for the next run.
void DrawProgressNotice(const char* text, bool error);
