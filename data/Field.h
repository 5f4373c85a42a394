// SPDX-License-Identifier: GPL-3.0-or-later
// Fields: one column of a table as the views see it, with its value of the current (or a given)
// row, its texts and its conversions from text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/Engine.h"

class TTable;
struct TFormatSettings;

enum class TFieldKind { fkData, fkLookup };
enum class TAlignment { taLeftJustify, taRightJustify };

// A field belongs to its table, which owns it (TTable::AddField) and binds it to a file column
// at open. Reading a value needs an open table; writing one needs edit or insert state.
class TField {
public:
    virtual ~TField() = default;
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    const std::string& Name() const { return name_; }  // component name, "prodajaKupac"
    const std::string& FieldName() const { return fieldName_; }
    const std::string& DisplayLabel() const { return fieldName_; }
    TFieldKind FieldKind() const { return kind_; }
    TTable* DataSet() const { return table_; }
    int Size() const { return size_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }

    // The type name shown in the type-mismatch message ("Integer", "Date", "String").
    virtual const char* TypeName() const = 0;
    // Whether a file column of `type` can be bound to this field.
    virtual bool AcceptsColumnType(engine::FieldType type) const = 0;
    virtual TAlignment Alignment() const { return TAlignment::taLeftJustify; }
    // Width in characters that the grid's default column width is made from.
    virtual int DisplayWidth() const { return size_; }
    // Whether typing `c` (a character code) may go into this field.
    virtual bool IsValidChar(char32_t c) const;

    // Values of the current row (the row being edited, in edit and insert state).
    bool IsNull() const;
    engine::Value Value() const;
    std::string DisplayText() const { return DisplayTextAt(-1); }
    std::string Text() const { return EditTextAt(-1); }
    // The same for the table's buffered row `bufferIndex` (-1: the current row).
    engine::Value ValueAt(int bufferIndex) const;
    std::string DisplayTextAt(int bufferIndex) const;
    std::string EditTextAt(int bufferIndex) const;

    // Converts `text` and stores it in the current row. Throws EDatabaseError when the text does
    // not convert, or when the table is not in edit or insert state.
    void SetText(const std::string& text);
    // Stores `value` in the current row. Same preconditions as SetText.
    void SetValue(const engine::Value& value);
    // The value SetText would store for `text`, needing no row: for values that come from
    // elsewhere than a grid. Throws EDatabaseError in SetText's words.
    engine::Value ValueOfText(const std::string& text) const { return Parse(text); }

    // False for a lookup field, a read-only field, or a table that cannot be modified.
    bool CanModify() const;

    // Lookup settings; used only by fields of lookup kind.
    std::string KeyFields, LookupKeyFields, LookupResultField;
    TTable* LookupDataSet = nullptr;

protected:
    TField(TTable* table, std::string name, std::string fieldName, int size, TFieldKind kind);
    virtual std::string Format(const engine::Value& value) const;
    virtual engine::Value Parse(const std::string& text) const = 0;

private:
    friend class TTable;
    TTable* table_;
    std::string name_, fieldName_;
    int size_;
    TFieldKind kind_;
    bool readOnly_ = false;
    int index_ = -1;  // data fields: position among the table's data fields; lookups: among lookups
};

class TIntegerField : public TField {
public:
    TIntegerField(TTable* table, std::string name, std::string fieldName)
        : TField(table, std::move(name), std::move(fieldName), 0, TFieldKind::fkData) {}
    const char* TypeName() const override { return "Integer"; }
    bool AcceptsColumnType(engine::FieldType type) const override;
    TAlignment Alignment() const override { return TAlignment::taRightJustify; }
    int DisplayWidth() const override { return 10; }
    bool IsValidChar(char32_t c) const override;

protected:
    engine::Value Parse(const std::string& text) const override;
};

class TDateField : public TField {
public:
    TDateField(TTable* table, std::string name, std::string fieldName)
        : TField(table, std::move(name), std::move(fieldName), 0, TFieldKind::fkData) {}
    const char* TypeName() const override { return "Date"; }
    bool AcceptsColumnType(engine::FieldType type) const override;
    int DisplayWidth() const override { return 10; }

    using TField::ValueOfText;
    // The same with dates read in `settings`' format instead of the system's.
    engine::Value ValueOfText(const std::string& text, const TFormatSettings& settings) const;
    // The same for a date in ISO form, "2024-05-01", which reads alike in every locale: for
    // files that travel between machines.
    engine::Value ValueOfIsoText(const std::string& text) const;

protected:
    std::string Format(const engine::Value& value) const override;
    engine::Value Parse(const std::string& text) const override;
};

class TStringField : public TField {
public:
    TStringField(TTable* table, std::string name, std::string fieldName, int size = 20,
                 TFieldKind kind = TFieldKind::fkData)
        : TField(table, std::move(name), std::move(fieldName), size, kind) {}
    const char* TypeName() const override { return "String"; }
    bool AcceptsColumnType(engine::FieldType type) const override;

protected:
    engine::Value Parse(const std::string& text) const override;
};

// Integer from text: empty gives null; blanks, then a sign and decimal digits in the 32-bit
// range, or "$", "x" or "0x" and up to eight hexadecimal digits taken as a 32-bit pattern.
// Returns false for anything else; *value is empty for empty text.
bool ParseIntegerText(const std::string& text, std::optional<std::int32_t>* value);
