# What strategies, the planner and the crawl service share: context, result, strategy interface,
# plug-in entry, planner interface, the post-open wait.
gleanstack_module(crawl_contracts
  SOURCES context.cpp
  HEADERS context.h planner.h strategy.h page_wait.h
  DEPS gleanstack_types gleanstack_core gleanstack_plan_config
  PRIVATE_DEPS gleanstack_logging)
