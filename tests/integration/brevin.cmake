# Brevin, the installation tool: run in temporary folders, no network.
corvane_python_test(brevin test_brevin.py TIMEOUT 240)
