// Clicks Amazon's next-page link unless it is disabled; answers the JSON text of {success,
// reason}, which arrives whole even when the click takes the page to the next one.
(function () {
  const answer = (value) => JSON.stringify(value);
  const next = document.querySelector('a.s-pagination-next');
  if (!next) return answer({success: false, reason: 'not_found'});
  if (next.classList.contains('s-pagination-disabled') ||
      next.getAttribute('aria-disabled') === 'true') {
    return answer({success: false, reason: 'disabled'});
  }
  next.scrollIntoView({behavior: 'instant', block: 'center'});
  next.click();
  return answer({success: true});
})()
