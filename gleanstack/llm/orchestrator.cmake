# The model planner: agent loop with tool calls and one-call planning.
gleanstack_module(orchestrator
  SOURCES orchestrator.cpp orchestrator_agent.cpp orchestrator_tools.cpp orchestrator_prompts.cpp
          orchestrator_extract.cpp orchestrator_plan.cpp orchestrator_internal.h
  HEADERS orchestrator.h
  DEPS gleanstack_crawl_contracts gleanstack_actions gleanstack_plan_config gleanstack_views
       gleanstack_model_backend gleanstack_chat_base gleanstack_model_settings gleanstack_core
  PRIVATE_DEPS gleanstack_assist_kit gleanstack_prompts gleanstack_logging gleanstack_browser_base)
