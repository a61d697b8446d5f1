# Downloads from a loopback server against curl and aria2c (bench/file_download.sh runs it);
# OpenSSL hashes the saved files.
gleanstack_require(OpenSSL)
pkg_check_modules(BENCH_HTTPLIB IMPORTED_TARGET cpp-httplib)
if(BENCH_HTTPLIB_FOUND)
  gleanstack_bench(file_download
    LIBS gleanstack_file gleanstack_logging spdlog::spdlog PkgConfig::BENCH_HTTPLIB Threads::Threads
      OpenSSL::Crypto)
endif()
