gleanstack_require(VIPS OpenSSL)
gleanstack_module(image
  SOURCES image_convert.cpp image_messages.cpp image_download.cpp image_internal.h
  HEADERS image.h
  DEPS gleanstack_core gleanstack_http gleanstack_url gleanstack_logging
  PRIVATE_DEPS PkgConfig::VIPS PkgConfig::GLIB OpenSSL::Crypto)
