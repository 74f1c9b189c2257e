#pragma once
// JSON reading and writing: the header the rest of the system includes.
//
// Writing goes through Writer, never through Boost.JSON's serializer: numbers
// come out in their shortest plain form (1.5, 1, 0.1), members keep the order
// in which they are written, and texts are escaped as the platform's other
// services expect (<, > and & as \u003c, \u003e, \u0026; invalid UTF-8 as
// \ufffd).
//
// Records describe their JSON members with a JsonFields(std::type_identity<T>)
// function found by argument-dependent lookup, returning a tuple of Field:
//
//   inline auto JsonFields(std::type_identity<FieldValue>) {
//     return std::tuple{json::Field("name", &FieldValue::Name), ...};
//   }
//
// Encode writes every member in that order; Unmarshal reads an object matching
// keys without regard to letter case, ignores unknown keys, leaves missing ones
// alone and fails on a value of the wrong kind or out of the member's range.
// Unmarshal is the one way a text is bound into a record: its rules (keys,
// a key given twice, integer ranges, null) exist there only.
//
// One file per part:
//   json_writer.hpp   Writer, Encode, Marshal, the escaping of texts
//   json_record.hpp   how a record describes its members
//   json_numbers.hpp  numbers read exactly, whatever their exponent
//   json_scanner.hpp  the one reading of a text, token by token
//   json_parse.hpp    a whole text: Parse and Validate
//   json_rewrite.hpp  a text written again as our writer writes it
//   json_binding.hpp  Unmarshal: a text bound straight into a record

#include "tools/core/json_binding.hpp"
#include "tools/core/json_numbers.hpp"
#include "tools/core/json_parse.hpp"
#include "tools/core/json_record.hpp"
#include "tools/core/json_rewrite.hpp"
#include "tools/core/json_scanner.hpp"
#include "tools/core/json_writer.hpp"
