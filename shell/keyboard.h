#pragma once
// Keyboard adjustment of border, position and size.
extern bool PositionMode;
extern bool SizeMode;

void ApplyKeyActions();
