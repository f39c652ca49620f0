// libzeb-client is compiled with hidden visibility: only declarations marked ZEB_EXPORT (what the
// daemon's start-up calls) are visible outside it, so the library's symbol table, and the
// relocations a process makes when it loads it, stay small.
#pragma once

#define ZEB_EXPORT __attribute__((visibility("default")))
