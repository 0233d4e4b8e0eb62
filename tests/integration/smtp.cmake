corvane_python_test(smtp_relay test_smtp.py TIMEOUT 240)
