# Faults with real peers: kills during the intake and the settings save, an
# upstream IMAP server that goes away, a stopped or silent upstream SMTP
# server, a full disk under emails/, a store that fails for a while, faults of
# the relay's shared outbox transaction, stops (Ctrl+C, the service stop)
# during the intake.
corvane_python_test(fault_intake_kill fault_intake_kill.py TIMEOUT 300)
corvane_python_test(fault_intake_store fault_intake_store.py TIMEOUT 240)
corvane_python_test(fault_config_kill fault_config_kill.py TIMEOUT 240)
corvane_python_test(fault_smtp_upstream fault_smtp_upstream.py TIMEOUT 300)
corvane_python_test(fault_disk_full fault_disk_full.py TIMEOUT 240)
corvane_python_test(fault_imap_down fault_imap_down.py TIMEOUT 240)
corvane_python_test(fault_relay_store fault_relay_store.py TIMEOUT 240)
corvane_python_test(fault_intake_stop fault_intake_stop.py TIMEOUT 240)
