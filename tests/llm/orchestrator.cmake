gleanstack_test(orchestrator
  LIBS gleanstack_orchestrator gleanstack_actions gleanstack_assist_kit gleanstack_crawl_contracts
       gleanstack_prompts)
