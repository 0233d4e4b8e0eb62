corvane_python_test(web_console test_web_console.py TIMEOUT 120)
