// SPDX-License-Identifier: GPL-3.0-or-later
// The dialog that asks for a table server's password when the tables open.
#pragma once

#include <optional>
#include <string>

// Shows the modal "Enter password" dialog with `prompt` (plain text, line breaks kept: the
// engine's lines naming the server, the database and the user); returns the password typed, or
// none when the user cancels. What is typed is never shown.
std::optional<std::string> AskServerPassword(const std::string& prompt);
