// Dialogs of the admin console.
//
// A dialog is a hidden container holding an element marked
// data-dialog-overlay and one marked data-dialog-content. A container marked
// data-dialog with data-dialog-trigger="<id>" opens when the element with
// that id is clicked; elements inside it marked data-dialog-close, a click
// on the overlay and the Escape key close it.
//
// window.Dialog.showDeleteConfirm(message, url) shows the page frame's
// delete confirmation (#deleteConfirmDialog) and goes to url on "Delete".
(function () {
  'use strict';

  var FADE_MS = 200;

  function open(dialog) {
    if (!dialog) return;
    dialog.style.display = 'block';
    // Let the browser lay the dialog out before the transition starts.
    setTimeout(function () { dialog.classList.add('ui-dialog-open'); }, 10);
  }

  function close(dialog) {
    if (!dialog) return;
    dialog.classList.remove('ui-dialog-open');
    setTimeout(function () {
      if (!dialog.classList.contains('ui-dialog-open')) dialog.style.display = 'none';
    }, FADE_MS);
  }

  function isOpen(dialog) {
    return dialog && dialog.style.display !== 'none' && dialog.classList.contains('ui-dialog-open');
  }

  var pendingUrl = null;

  function deleteDialog() {
    return document.getElementById('deleteConfirmDialog');
  }

  function showDeleteConfirm(message, url) {
    var dialog = deleteDialog();
    if (!dialog) {
      if (window.confirm(message || 'Are you sure?')) window.location.href = url;
      return;
    }
    var text = dialog.querySelector('[data-delete-message]');
    if (text && message) text.textContent = message;
    pendingUrl = url;
    open(dialog);
    var cancel = dialog.querySelector('[data-delete-cancel]');
    if (cancel) cancel.focus();
  }

  function wire() {
    document.querySelectorAll('[data-dialog]').forEach(function (dialog) {
      var triggerId = dialog.getAttribute('data-dialog-trigger');
      var trigger = triggerId ? document.getElementById(triggerId) : null;
      if (trigger) {
        trigger.addEventListener('click', function (e) {
          e.preventDefault();
          open(dialog);
        });
      }
    });

    // Closing: close buttons and overlays of any dialog, the frame's one included.
    document.addEventListener('click', function (e) {
      var target = e.target;
      if (!(target instanceof Element)) return;
      var closer = target.closest('[data-dialog-close], [data-dialog-overlay], [data-delete-cancel]');
      if (!closer) return;
      var dialog = closer.closest('[data-dialog], #deleteConfirmDialog') || closer.parentElement;
      if (dialog && dialog.id === 'deleteConfirmDialog') pendingUrl = null;
      close(dialog);
    });

    var dialog = deleteDialog();
    if (dialog) {
      var confirmButton = dialog.querySelector('[data-delete-confirm]');
      if (confirmButton) {
        confirmButton.addEventListener('click', function () {
          var url = pendingUrl;
          pendingUrl = null;
          close(dialog);
          if (url) window.location.href = url;
        });
      }
    }

    document.addEventListener('keydown', function (e) {
      if (e.key !== 'Escape') return;
      document.querySelectorAll('[data-dialog], #deleteConfirmDialog').forEach(function (d) {
        if (isOpen(d)) close(d);
      });
    });
  }

  window.Dialog = { open: open, close: close, showDeleteConfirm: showDeleteConfirm };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
