#pragma once
// A call as a row of the journal's table, written with bare SQLite: the fills and floors of the journal
// benchmarks.
#include "journal/journal.h"

#include <sqlite3.h>

#include <string>

inline constexpr const char* InsertCallSql =
    "INSERT INTO calls (received, stamp, msn, caller, type, name, via, seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Binds the call to a statement prepared from InsertCallSql. The texts are not copied: the call must stay
// until the statement has stepped.
inline void BindCallRow(sqlite3_stmt* insert, const journal::Call& call, bool seen) {
    sqlite3_bind_int64(insert, 1, call.receivedMs);
    const std::string* texts[] = {&call.timestamp, &call.msn,  &call.caller,
                                  &call.type,      &call.name, &call.via};
    for (int i = 0; i < 6; ++i)
        sqlite3_bind_text64(insert, i + 2, texts[i]->data(), texts[i]->size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int(insert, 8, seen ? 1 : 0);
}
