gleanstack_test(url LIBS gleanstack_url)
gleanstack_test(script_library LIBS gleanstack_script_library)
gleanstack_test(html LIBS gleanstack_html)
