// SPDX-License-Identifier: GPL-3.0-or-later
#include "Field.h"

#include <cinttypes>
#include <cstdio>

#include "Errors.h"
#include "FormatSettings.h"
#include "Table.h"
#include "Utf8.h"

// Turns the engine values in a table's row buffers into text for views, and typed text back into
// values. Reads find their row through the table's RowAt and their place in it through index_;
// before the field is bound, or without a row, they give null or empty text. Writes run from
// SetText through the subclass's Parse to SetValue, which hands the value to the table. Subclasses
// differ in the column types they accept and in their parsing, and date fields also in how stored
// text is shown.
TField::TField(TTable* table, std::string name, std::string fieldName, int size, TFieldKind kind)
    : table_(table),
      name_(std::move(name)),
      fieldName_(std::move(fieldName)),
      size_(size),
      kind_(kind) {}

// The base refuses no character, and date and string fields inherit that, so bad date text is
// caught only when Parse runs.
bool TField::IsValidChar(char32_t) const {
    return true;
}

engine::Value TField::Value() const {
    return ValueAt(-1);
}

engine::Value TField::ValueAt(int bufferIndex) const {
    const TTable::Row* row = table_->RowAt(bufferIndex);
    // Must come before the casts below: an unbound index_ of -1 would become a huge size_t.
    if (!row || index_ < 0)
        return engine::Value::Null();
    // index_ counts within lookups for a lookup field and within values for a data field, so the
    // kind decides which array it may be used on. A lookup text that is empty reads as null.
    if (kind_ == TFieldKind::fkLookup) {
        const std::string& text = row->lookups[static_cast<size_t>(index_)];
        return text.empty() ? engine::Value::Null() : engine::Value::Text(text);
    }
    return row->values[static_cast<size_t>(index_)];
}

bool TField::IsNull() const {
    return Value().IsNull();
}

std::string TField::DisplayTextAt(int bufferIndex) const {
    const TTable::Row* row = table_->RowAt(bufferIndex);
    if (!row || index_ < 0)
        return {};
    if (kind_ == TFieldKind::fkLookup)
        return row->lookups[static_cast<size_t>(index_)];
    // Format is virtual, so a date field's own form appears here, while a lookup text above is
    // returned as held.
    return Format(row->values[static_cast<size_t>(index_)]);
}

// An editor starts from the displayed text, so what Format writes has to be something Parse can
// read back.
std::string TField::EditTextAt(int bufferIndex) const {
    return DisplayTextAt(bufferIndex);
}

// A stored value that does not suit the field is shown as it is stored, never changed.
std::string TField::Format(const engine::Value& v) const {
    switch (v.kind) {
        case engine::Value::Kind::Null:
            return {};
        case engine::Value::Kind::Integer:
            return std::to_string(v.integer);
        case engine::Value::Kind::Real: {
            char buf[64];
            // Fifteen significant digits hide binary rounding: 0.1 shows as "0.1" and 2.0 as "2".
            std::snprintf(buf, sizeof buf, "%.15g", v.real);
            return buf;
        }
        case engine::Value::Kind::Text:
            return v.bytes;
        case engine::Value::Kind::Blob:
            return "(Blob)";
    }
    return {};
}

// Parse throws before SetValue is reached, so text that does not convert leaves the row as it was.
void TField::SetText(const std::string& text) {
    SetValue(Parse(text));
}

void TField::SetValue(const engine::Value& value) {
    table_->SetFieldValue(this, value);
}

bool TField::CanModify() const {
    return !readOnly_ && kind_ == TFieldKind::fkData && table_->CanModify();
}

// *value is cleared first, so each false return leaves it empty. Only truly empty text means null:
// a text of blanks runs out of characters after the skip and is refused, as are blanks after the
// number.
bool ParseIntegerText(const std::string& text, std::optional<std::int32_t>* value) {
    *value = std::nullopt;
    if (text.empty())
        return true;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    auto hexDigit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' &&
               (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (hex) {
        // Unsigned, so that eight digits can fill all 32 bits: "$7FFFFFFF" gives 2147483647 and
        // "$FFFFFFFF" gives -1.
        std::uint32_t pattern = 0;
        size_t digits = 0;
        for (; i < text.size(); ++i, ++digits) {
            int d = hexDigit(text[i]);
            // A ninth digit is refused even after leading zeros, so the shift below never pushes a
            // digit out.
            if (d < 0 || digits == 8)
                return false;
            pattern = pattern << 4 | static_cast<std::uint32_t>(d);
        }
        if (digits == 0)
            return false;
        *value = static_cast<std::int32_t>(pattern);
        return true;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    std::int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + (text[i] - '0');
        // The limit is 2147483648, one more than the largest positive result, because the sign is
        // applied only after the loop and "-2147483648" must get through. Stopping here also keeps
        // a long run of digits from overflowing the 64-bit sum.
        if (n > std::int64_t{1} << 31)
            return false;
    }
    if (negative)
        n = -n;
    // Refuses "2147483648" without a minus, which the loop let pass.
    if (n > INT32_MAX || n < INT32_MIN)
        return false;
    *value = static_cast<std::int32_t>(n);
    return true;
}

bool TIntegerField::AcceptsColumnType(engine::FieldType t) const {
    using engine::FieldType;
    return t == FieldType::SmallInt || t == FieldType::Integer || t == FieldType::Word ||
           t == FieldType::AutoInc;
}

// Narrower than Parse, which also takes leading blanks and hexadecimal forms.
bool TIntegerField::IsValidChar(char32_t c) const {
    return c == '+' || c == '-' || (c >= '0' && c <= '9');
}

engine::Value TIntegerField::Parse(const std::string& text) const {
    std::optional<std::int32_t> v;
    if (!ParseIntegerText(text, &v))
        DatabaseError("'" + text + "' is not a valid integer value for field '" + FieldName() +
                      "'");
    return v ? engine::Value::Int(*v) : engine::Value::Null();
}

bool TDateField::AcceptsColumnType(engine::FieldType t) const {
    using engine::FieldType;
    return t == FieldType::Date || t == FieldType::Time || t == FieldType::DateTime;
}

std::string TDateField::Format(const engine::Value& v) const {
    // Length 10 is tested before bytes[10] is read. "2024-05-01 13:45:00" shows just its date;
    // text whose first ten characters are no valid ISO date falls through to the base and shows as
    // stored.
    if (v.kind == engine::Value::Kind::Text && v.bytes.size() >= 10 &&
        (v.bytes.size() == 10 || v.bytes[10] == ' ' || v.bytes[10] == 'T')) {
        if (auto d = ParseIsoDate(v.bytes.substr(0, 10)))
            return FormatDate(*d);
    }
    return TField::Format(v);
}

engine::Value TDateField::Parse(const std::string& text) const {
    return ValueOfText(text, FormatSettings());
}

namespace {

// Empty text makes the field empty; a date is stored in ISO form.
engine::Value DateValue(const std::string& text, const std::optional<TDate>& date) {
    // Comes before the date check because empty text arrives here with no date and would otherwise
    // raise the error.
    if (text.empty())
        return engine::Value::Null();
    if (!date)
        DatabaseError("'" + text + "' is not a valid date");
    return engine::Value::Text(IsoDate(*date));
}

}  // namespace

engine::Value TDateField::ValueOfText(const std::string& text,
                                      const TFormatSettings& settings) const {
    return DateValue(text, text.empty() ? std::nullopt : ParseDate(text, settings));
}

engine::Value TDateField::ValueOfIsoText(const std::string& text) const {
    return DateValue(text, ParseIsoDate(text));
}

bool TStringField::AcceptsColumnType(engine::FieldType t) const {
    using engine::FieldType;
    return t == FieldType::String || t == FieldType::FixedChar || t == FieldType::Guid;
}

engine::Value TStringField::Parse(const std::string& text) const {
    if (text.empty())
        return engine::Value::Null();
    // Over-long text is shortened to the field's size, not refused.
    return engine::Value::Text(utf8::Left(text, static_cast<size_t>(Size())));
}
