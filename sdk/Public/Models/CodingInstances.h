// The public JSON entry points over the field tables. Each Coding*.cpp instantiates them for a group of
// models, so that no one file compiles the coder for every model.
#pragma once

#include <models/ModelFields.h>

namespace quillon {

template <class T>
T decodeJson(std::string_view json) {
    return coding::decode<T>(json);
}

template <class T>
std::string encodeJson(const T &value) {
    return coding::encode(value);
}

}  // namespace quillon

#define QL_DECODABLE(T) template T quillon::decodeJson<T>(std::string_view);
#define QL_ENCODABLE(T) template std::string quillon::encodeJson<T>(const T &);
