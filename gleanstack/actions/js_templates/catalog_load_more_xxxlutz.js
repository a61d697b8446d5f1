// Clicks the first load-more link whose href carries a page number, which brings the next
// tiles. Answers the JSON text of {success[, error]}, which arrives whole even when the click
// loads another page.
(function () {
  const link = document.querySelector(
      'a[data-purpose="listing.loadMore.next.button"][href*="page="]');
  if (!link) return JSON.stringify({success: false});
  try {
    link.scrollIntoView({behavior: 'instant', block: 'center'});
    link.click();
    return JSON.stringify({success: true});
  } catch (e) {
    return JSON.stringify({success: false, error: String(e)});
  }
})()
