#pragma once

// Registers every system-module table in the fixed order that gives the module numbers of
// system-call words. For now no module is registered; each module's registration routine
// (RegisterHleTable_<table>) is added here in that order as the modules arrive.
void RegisterAllModules();
