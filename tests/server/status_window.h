// Reading the status window of a Statistics object, as a user would see it.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "statistics.h"

// The window, once the UI thread has created and cleared it (null if that
// does not happen within the bound).
HWND StatusWindowOf(Statistics& statistics);

std::string ShownText(HWND hWnd, int nId);

// A control id and the number it should show.
typedef std::pair<int, UINT> ShownValue;
typedef std::initializer_list<ShownValue> ShownValues;

// Succeeds once every listed control shows its number; fails, naming what is
// shown, when that has not happened within the bound. Only the window's own
// timer refreshes it, about once a second.
::testing::AssertionResult Shows(HWND hWnd, ShownValues expected);
// Succeeds when the listed controls show their numbers for the whole of
// nMilliseconds.
::testing::AssertionResult KeepsShowing(HWND hWnd, ShownValues expected, int nMilliseconds);
