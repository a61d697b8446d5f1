gleanstack_module(core
  SOURCES json.cpp values.cpp text.cpp interrupt.cpp warnings.cpp regex.cpp files.cpp
  HEADERS errors.h files.h interrupt.h json.h regex.h text.h values.h warnings.h
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::GLIB PkgConfig::PCRE2 Threads::Threads)
