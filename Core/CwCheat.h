#pragma once

// The cheat engine's services to the rest of the core.

// True while cheats run; reports from such a configuration are worthless.
bool CheatEngineActive();
