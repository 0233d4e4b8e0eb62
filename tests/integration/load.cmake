# The real corvane under load: many POP3 and SMTP connections held open at
# once and then served; listeners that run out of file descriptors.
corvane_python_test(load_connections load_connections.py TIMEOUT 240)
