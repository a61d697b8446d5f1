gleanstack_module(pagination
  SOURCES pagination.cpp pagination_page_state.cpp pagination_scroll.cpp
          pagination_url_param.cpp pagination_click.cpp pagination_steps.h
  HEADERS pagination.h
  DEPS gleanstack_actions gleanstack_core
  PRIVATE_DEPS gleanstack_settle_watch gleanstack_operator_utils gleanstack_logging
               gleanstack_url gleanstack_script_library gleanstack_page_height)
