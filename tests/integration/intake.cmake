# The mail intake against a private Dovecot (IMAP over implicit TLS).
corvane_python_test(intake_dovecot test_intake.py TIMEOUT 240)
