// SPDX-License-Identifier: GPL-3.0-or-later
// A user of the program without its window: the three tables in the current folder, driven one
// command per line on standard input. Each command answers one line, "ok[ <text>]" or
// "error <message>" (line breaks in the message written as "\n"), so a test can play several
// users at once, each in a process of its own.
//
// Commands: open | open <table> | first|last|next|prior|edit|append|insert|post|cancel|delete
// <table> | locate <table> <field> <integer> | set <table> <field> <text...> |
// fill <table> <field> <char> <count> | burst|churn <table> <first id> <count> |
// get <table> <field> |
// state <table> |
// canmodify <table> | count <table> | fsize <bytes>|inf | quit
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "Tables.h"

namespace {

std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

const char* StateName(TDataSetState s) {
    switch (s) {
        case TDataSetState::dsInactive:
            return "inactive";
        case TDataSetState::dsBrowse:
            return "browse";
        case TDataSetState::dsEdit:
            return "edit";
        case TDataSetState::dsInsert:
            return "insert";
    }
    return "?";
}

// Runs one command; returns the answer's text after "ok".
std::string Run(rel::SalesTables& t, const std::string& line, bool* quit) {
    std::istringstream in(line);
    std::string command, tableName;
    in >> command;
    if (command == "quit") {
        *quit = true;
        return {};
    }
    if (command == "open" && !(in >> tableName)) {
        t.OpenAll();
        return {};
    }
    if (command == "fsize") {
        std::string size;
        in >> size;
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = size == "inf" ? limit.rlim_max : static_cast<rlim_t>(std::stoull(size));
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            throw Exception("setrlimit failed");
        return {};
    }
    if (tableName.empty())
        in >> tableName;
    TTable* table = t.ByName(tableName);
    if (!table)
        throw Exception("no table " + tableName);
    if (command == "open")
        table->Open();
    else if (command == "first")
        table->First();
    else if (command == "last")
        table->Last();
    else if (command == "next")
        table->Next();
    else if (command == "prior")
        table->Prior();
    else if (command == "edit")
        table->Edit();
    else if (command == "append")
        table->Append();
    else if (command == "insert")
        table->Insert();
    else if (command == "post")
        table->Post();
    else if (command == "cancel")
        table->Cancel();
    else if (command == "delete")
        table->Delete();
    else if (command == "state")
        return StateName(table->State());
    else if (command == "canmodify")
        return table->CanModify() ? "true" : "false";
    else if (command == "count")
        return std::to_string(table->RecordCount());
    else if (command == "locate") {
        std::string field;
        long long key;
        in >> field >> key;
        return table->Locate(field, engine::Value::Int(key)) ? "found" : "none";
    } else if (command == "set") {
        std::string field, text;
        in >> field;
        std::getline(in, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        table->FieldByName(field)->SetText(text);
    } else if (command == "fill") {
        std::string field;
        char c;
        size_t count;
        in >> field >> c >> count;
        table->FieldByName(field)->SetText(std::string(count, c));
    } else if (command == "burst" || command == "churn") {
        // Appends customers `first`.. `first + count - 1` as fast as it can, then edits each
        // once (churn: then deletes every other one); answers how many were refused and the
        // first refusal.
        long long first;
        int count;
        in >> first >> count;
        int refused = 0;
        std::string firstRefusal;
        auto attempt = [&](auto&& step) {
            try {
                step();
            } catch (const Exception& e) {
                if (refused++ == 0)
                    firstRefusal = OneLine(e.Message());
                if (table->State() != TDataSetState::dsBrowse)
                    table->Cancel();
            }
        };
        for (long long id = first; id < first + count; ++id)
            attempt([&] {
                table->Append();
                table->Fields()[0]->SetText(std::to_string(id));
                table->Fields()[1]->SetText("burst " + std::to_string(id));
                table->Post();
            });
        for (long long id = first; id < first + count; ++id)
            attempt([&] {
                if (!table->Locate(table->Fields()[0]->FieldName(), engine::Value::Int(id)))
                    throw Exception("row " + std::to_string(id) + " not found");
                table->Edit();
                table->Fields()[1]->SetText("edited " + std::to_string(id));
                table->Post();
            });
        for (long long id = first; command == "churn" && id < first + count; id += 2)
            attempt([&] {
                if (!table->Locate(table->Fields()[0]->FieldName(), engine::Value::Int(id)))
                    throw Exception("row " + std::to_string(id) + " not found");
                table->Delete();
            });
        return std::to_string(refused) + (firstRefusal.empty() ? "" : " " + firstRefusal);
    } else if (command == "get") {
        std::string field;
        in >> field;
        return table->FieldByName(field)->Text();
    } else {
        throw Exception("unknown command " + command);
    }
    return {};
}

}  // namespace

int main() {
    rel::UseFixedDateFormat();
    rel::SalesTables tables;
    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        std::string answer;
        try {
            std::string text = Run(tables, line, &quit);
            answer = text.empty() ? "ok" : "ok " + text;
        } catch (const Exception& e) {
            answer = "error " + OneLine(e.Message());
        } catch (const std::exception& e) {
            answer = "error (not the program's error class) " + OneLine(e.what());
        }
        std::cout << answer << std::endl;
    }
    return 0;
}
